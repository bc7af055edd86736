// Times SslCrypto::changePassword on generated files against the floor of
// derivations the change cannot avoid, measured in the same run.
#include "fixtures.h"
#include "floor.h"
#include "kdfprobe.h"

#include <keymantle/sslcrypto.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Subject
{
    const benchfiles::FileKind *kind = nullptr;
    QString path;
    benchfiles::Floor floor;
    bool atFirstPassword = true;   // the file's password swaps on every change
};

bool traceChanges = false;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void changeAgainstFloor(benchmark::State &state, Subject *subject)
{
    keymantle::SslCrypto crypto;
    double changeSeconds = 0;
    double floorSeconds = 0;
    long changeDerivations = 0;
    long floorDerivations = 0;
    int peakInFlight = 0;
    for (auto _ : state) {
        const char *current = subject->atFirstPassword ? benchfiles::firstPassword
                                                       : benchfiles::secondPassword;
        const char *next = subject->atFirstPassword ? benchfiles::secondPassword
                                                    : benchfiles::firstPassword;
        QString error;
        kdfprobe::reset();
        kdfprobe::setTracing(traceChanges);
        const Clock::time_point changeStart = Clock::now();
        const bool changed = crypto.changePassword(subject->path, QString::fromLatin1(current),
                                                   QString::fromLatin1(next), error);
        const double changeTime = secondsSince(changeStart);
        kdfprobe::setTracing(false);
        const kdfprobe::Tally changeTally = kdfprobe::tally();
        if (!changed) {
            state.SkipWithError(("changePassword failed: " + error.toStdString()).c_str());
            break;
        }
        subject->atFirstPassword = !subject->atFirstPassword;

        kdfprobe::reset();
        const Clock::time_point floorStart = Clock::now();
        const bool floorDone = subject->floor.run(benchfiles::firstPassword,
                                                  benchfiles::secondPassword);
        floorSeconds += secondsSince(floorStart);
        if (!floorDone) {
            state.SkipWithError("the floor's derivations failed");
            break;
        }
        floorDerivations += kdfprobe::tally().derivations;
        changeSeconds += changeTime;
        changeDerivations += changeTally.derivations;
        peakInFlight = std::max(peakInFlight, changeTally.peakInFlight);
        state.SetIterationTime(changeTime);
    }
    const double runs = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["floor_ms"] = floorSeconds * 1e3 / runs;
    state.counters["change/floor"] = floorSeconds > 0 ? changeSeconds / floorSeconds : 0;
    state.counters["derivations"] = double(changeDerivations) / runs;
    state.counters["floor_derivations"] = double(floorDerivations) / runs;
    state.counters["peak_parallel"] = peakInFlight;
    state.SetLabel(std::to_string(subject->floor.elementCount()) + " encrypted elements");
}

// The floor alone, in its own row: what the change is held against.
void floorAlone(benchmark::State &state, Subject *subject)
{
    long derivations = 0;
    for (auto _ : state) {
        kdfprobe::reset();
        if (!subject->floor.run(benchfiles::firstPassword, benchfiles::secondPassword)) {
            state.SkipWithError("the floor's derivations failed");
            break;
        }
        derivations += kdfprobe::tally().derivations;
    }
    const double runs = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["derivations"] = double(derivations) / runs;
    state.SetLabel(std::to_string(subject->floor.elementCount()) + " encrypted elements");
}

benchmark::IterationCount runsFor(const benchfiles::FileKind &kind)
{
    if (kind.iterations >= 100000)
        return 3;
    return kind.extraCertificates > 0 ? 10 : 30;
}

// Takes out the flags of this program before Google Benchmark sees the rest.
void readOwnFlags(int &argc, char **argv)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--trace_derivations") == 0)
            traceChanges = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
}

} // namespace

int main(int argc, char **argv)
{
    readOwnFlags(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QCoreApplication app(argc, argv);

    QTemporaryDir dir;
    std::deque<Subject> subjects;
    for (const benchfiles::FileKind &kind : benchfiles::standardKinds()) {
        QString error;
        const QByteArray der = benchfiles::makeFile(kind, error);
        Subject &subject = subjects.emplace_back();
        subject.kind = &kind;
        subject.path = dir.filePath(QLatin1String(kind.name) + QLatin1String(".p12"));
        QFile file(subject.path);
        if (der.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(der) != der.size()
            || !file.flush() || !subject.floor.prepare(der, benchfiles::firstPassword, error)) {
            std::fprintf(stderr, "%s: %s\n", kind.name, qPrintable(error));
            return 1;
        }
        const std::string name = kind.name;
        benchmark::RegisterBenchmark(("floor/" + name).c_str(), floorAlone, &subject)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(runsFor(kind));
        benchmark::RegisterBenchmark(("change/" + name).c_str(), changeAgainstFloor, &subject)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(runsFor(kind));
    }
    // One untimed pass first, so that no row pays for OpenSSL's first fetches.
    for (const Subject &subject : subjects)
        subject.floor.run(benchfiles::firstPassword, benchfiles::secondPassword);
    benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
