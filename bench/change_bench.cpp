// Times a password change of generated files against the floor of derivations
// that the change cannot avoid, measured in the same run: the whole change of a
// file (SslCrypto::changePassword), the in-memory core alone and a wrong
// password; each also against the floor's longest single derivation, and the
// whole change against the floor plus a synced write of the same bytes.
#include "fixtures.h"
#include "floor.h"
#include "kdfprobe.h"
#include "phases.h"
#include "support/files.h"
#include "syncedwrite.h"

#include <keymantle/private/reprotect_p.h>
#include <keymantle/sslcrypto.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Subject
{
    const benchfiles::FileKind *kind = nullptr;
    benchfiles::Floor floor;
    QString path;
    QString scratchPath;           // beside path, for the synced write alone
    keymantle::SslCrypto crypto;   // one for the run, as the window holds one
    QByteArray contents;
    // Each change swaps the password of the file, and of the copy in memory.
    bool fileAtFirstPassword = true;
    bool contentsAtFirstPassword = true;
};

bool traceChanges = false;

// The cores this process may run on, which taskset can make fewer than the machine's.
int usableCores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    return sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool changeFile(Subject &subject, const QString &current, const QString &next, QString &error)
{
    const bool changed = subject.crypto.changePassword(subject.path, current, next, error);
    subject.fileAtFirstPassword ^= changed;
    return changed;
}

bool changeContents(Subject &subject, const QString &current, const QString &next,
                    QString &error)
{
    QByteArray output;
    const keymantle::Status status = keymantle::reprotect(subject.contents, current, next, output);
    const bool changed = status.isOk();
    error = status.message();
    if (changed) {
        subject.contents = output;
        subject.contentsAtFirstPassword = !subject.contentsAtFirstPassword;
    }
    return changed;
}

// One floor run under the probe: its time, and its longest derivation.
struct FloorRun
{
    bool done = false;
    double seconds = 0;
    double longestDerivationSeconds = 0;
    long derivations = 0;
};

FloorRun timeFloor(const Subject &subject)
{
    kdfprobe::reset();
    const Clock::time_point start = Clock::now();
    FloorRun run;
    run.done = subject.floor.run(benchfiles::firstPassword, benchfiles::secondPassword);
    run.seconds = secondsSince(start);
    const kdfprobe::Tally tally = kdfprobe::tally();
    run.derivations = tally.derivations;
    run.longestDerivationSeconds = tally.longestMs / 1e3;
    return run;
}

template<bool (*change)(Subject &, const QString &, const QString &, QString &),
         bool Subject::*atFirstPassword>
void againstFloor(benchmark::State &state, Subject *subject)
{
    const bool onDisk = change == changeFile;
    double changeSeconds = 0;
    double floorSeconds = 0;
    double derivationSeconds = 0;
    double syncSeconds = 0;
    long changeDerivations = 0;
    long floorDerivations = 0;
    int peakInFlight = 0;
    long rounds = 0;
    for (auto _ : state) {
        const bool first = subject->*atFirstPassword;
        const QString current = QString::fromLatin1(first ? benchfiles::firstPassword
                                                          : benchfiles::secondPassword);
        const QString next = QString::fromLatin1(first ? benchfiles::secondPassword
                                                       : benchfiles::firstPassword);
        QString error;
        kdfprobe::reset();
        kdfprobe::setTracing(traceChanges);
        const Clock::time_point changeStart = Clock::now();
        const bool changed = change(*subject, current, next, error);
        const double changeTime = secondsSince(changeStart);
        kdfprobe::setTracing(false);
        const kdfprobe::Tally changeTally = kdfprobe::tally();
        if (!changed) {
            state.SkipWithError(("the change failed: " + error.toStdString()).c_str());
            break;
        }

        const FloorRun floor = timeFloor(*subject);
        if (!floor.done) {
            state.SkipWithError("the floor's derivations failed");
            break;
        }
        if (onDisk) {
            const double sync = benchfiles::syncedWriteSeconds(subject->scratchPath, subject->contents);
            if (sync < 0) {
                state.SkipWithError("the synced write failed");
                break;
            }
            syncSeconds += sync;
        }
        floorSeconds += floor.seconds;
        derivationSeconds += floor.longestDerivationSeconds;
        floorDerivations += floor.derivations;
        changeSeconds += changeTime;
        changeDerivations += changeTally.derivations;
        peakInFlight = std::max(peakInFlight, changeTally.peakInFlight);
        rounds += changeTally.rounds;
        state.SetIterationTime(changeTime);
    }
    const double runs = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["floor_ms"] = floorSeconds * 1e3 / runs;
    state.counters["change/floor"] = floorSeconds > 0 ? changeSeconds / floorSeconds : 0;
    state.counters["derivation_ms"] = derivationSeconds * 1e3 / runs;
    state.counters["change/derivation"] = derivationSeconds > 0 ? changeSeconds / derivationSeconds : 0;
    if (onDisk) {
        state.counters["sync_ms"] = syncSeconds * 1e3 / runs;
        state.counters["change/(floor+sync)"] = changeSeconds / (floorSeconds + syncSeconds);
    }
    state.counters["derivations"] = double(changeDerivations) / runs;
    state.counters["floor_derivations"] = double(floorDerivations) / runs;
    state.counters["peak_parallel"] = peakInFlight;
    state.counters["rounds"] = double(rounds) / runs;
}

// A wrong current password: how soon the change gives up, against one derivation.
void wrongPassword(benchmark::State &state, Subject *subject)
{
    const QString wrong = QStringLiteral("Bench-clave-mala");
    const QString next = QString::fromLatin1(benchfiles::secondPassword);
    double refusalSeconds = 0;
    double derivationSeconds = 0;
    long derivations = 0;
    int peakInFlight = 0;
    double stoppedAfterMs = 0;
    for (auto _ : state) {
        QString error;
        kdfprobe::reset();
        kdfprobe::setTracing(traceChanges);
        const Clock::time_point start = Clock::now();
        const bool changed = subject->crypto.changePassword(subject->path, wrong, next, error);
        const double refusalTime = secondsSince(start);
        kdfprobe::setTracing(false);
        const kdfprobe::Tally tally = kdfprobe::tally();
        if (changed) {
            state.SkipWithError("a wrong password changed the file");
            break;
        }
        const FloorRun floor = timeFloor(*subject);
        if (!floor.done) {
            state.SkipWithError("the floor's derivations failed");
            break;
        }
        refusalSeconds += refusalTime;
        derivationSeconds += floor.longestDerivationSeconds;
        derivations += tally.derivations;
        peakInFlight = std::max(peakInFlight, tally.peakInFlight);
        stoppedAfterMs = std::max(stoppedAfterMs, tally.stoppedAfterMs);
        state.SetIterationTime(refusalTime);
    }
    const double runs = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["derivation_ms"] = derivationSeconds * 1e3 / runs;
    state.counters["wrong/derivation"] = derivationSeconds > 0 ? refusalSeconds / derivationSeconds : 0;
    state.counters["derivations"] = double(derivations) / runs;
    state.counters["peak_parallel"] = peakInFlight;
    // The longest any run's stopped derivations outlived the failed MAC.
    state.counters["stopped_after_ms"] = stoppedAfterMs;
}

// Every derivation of the floor on a thread of its own, all at once: the
// machine's own cost of one round, against its longest single derivation.
void oneRound(benchmark::State &state, Subject *subject)
{
    double roundSeconds = 0;
    double derivationSeconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const bool done = subject->floor.runAtOnce(benchfiles::firstPassword, benchfiles::secondPassword);
        const double roundTime = secondsSince(start);
        const FloorRun floor = timeFloor(*subject);
        if (!done || !floor.done) {
            state.SkipWithError("the floor's derivations failed");
            break;
        }
        roundSeconds += roundTime;
        derivationSeconds += floor.longestDerivationSeconds;
        state.SetIterationTime(roundTime);
    }
    const double runs = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["derivation_ms"] = derivationSeconds * 1e3 / runs;
    state.counters["round/derivation"] = derivationSeconds > 0 ? roundSeconds / derivationSeconds : 0;
}

// Where an in-memory change spends its time, step by step.
void phases(benchmark::State &state, Subject *subject)
{
    benchfiles::Phases total;
    double derivationSeconds = 0;
    for (auto _ : state) {
        const bool first = subject->contentsAtFirstPassword;
        const QString current = QString::fromLatin1(first ? benchfiles::firstPassword
                                                          : benchfiles::secondPassword);
        const QString next = QString::fromLatin1(first ? benchfiles::secondPassword
                                                       : benchfiles::firstPassword);
        benchfiles::Phases run;
        kdfprobe::reset();
        const Clock::time_point start = Clock::now();
        // The copy in memory stays as it is: each run starts from the same bytes.
        if (!benchfiles::timePhases(subject->contents, current, next, run)) {
            state.SkipWithError("the change failed");
            break;
        }
        state.SetIterationTime(secondsSince(start));
        derivationSeconds += kdfprobe::tally().longestMs / 1e3;
        total.read += run.read;
        total.open += run.open;
        total.write += run.write;
        total.reread += run.reread;
        total.reopen += run.reopen;
        total.compare += run.compare;
    }
    const double perRun = 1e3 / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["read_ms"] = total.read * perRun;
    state.counters["open_ms"] = total.open * perRun;
    state.counters["write_ms"] = total.write * perRun;
    state.counters["reread_ms"] = total.reread * perRun;
    state.counters["reopen_ms"] = total.reopen * perRun;
    state.counters["compare_ms"] = total.compare * perRun;
    state.counters["derivation_ms"] = derivationSeconds * perRun;
}

// The floor alone, in its own row: what the changes are held against.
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
        Subject &subject = subjects.emplace_back();
        subject.kind = &kind;
        subject.contents = benchfiles::makeFile(kind, error);
        subject.path = dir.filePath(QLatin1String(kind.name) + QLatin1String(".p12"));
        subject.scratchPath = dir.filePath(QLatin1String(kind.name) + QLatin1String("-scratch.p12"));
        const QByteArray &der = subject.contents;
        if (der.isEmpty() || !testsupport::writeFile(subject.path, der)
            || !subject.floor.prepare(der, benchfiles::firstPassword, error)) {
            std::fprintf(stderr, "%s: %s\n", kind.name, qPrintable(error));
            return 1;
        }
        const std::string name = kind.name;
        benchmark::RegisterBenchmark(("floor/" + name).c_str(), floorAlone, &subject)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(runsFor(kind));
        benchmark::RegisterBenchmark(("change/" + name).c_str(),
                                     againstFloor<changeFile, &Subject::fileAtFirstPassword>,
                                     &subject)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(runsFor(kind));
        benchmark::RegisterBenchmark(("core/" + name).c_str(),
                                     againstFloor<changeContents,
                                                  &Subject::contentsAtFirstPassword>,
                                     &subject)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(runsFor(kind));
        benchmark::RegisterBenchmark(("wrong/" + name).c_str(), wrongPassword, &subject)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(runsFor(kind));
        benchmark::RegisterBenchmark(("phases/" + name).c_str(), phases, &subject)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(runsFor(kind));
        benchmark::RegisterBenchmark(("round/" + name).c_str(), oneRound, &subject)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(runsFor(kind));
    }
    // One untimed pass first, so that no row pays for OpenSSL's first fetches.
    for (const Subject &subject : subjects)
        subject.floor.run(benchfiles::firstPassword, benchfiles::secondPassword);
    benchmark::AddCustomContext("usable cores", std::to_string(usableCores()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
