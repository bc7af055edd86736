#ifndef ORVEK_BENCH_SYNCEDWRITE_H
#define ORVEK_BENCH_SYNCEDWRITE_H

#include <QByteArray>
#include <QString>

namespace benchfiles {

// Seconds taken to put `bytes` durably at `path` the way a change replaces a
// key store: a temporary file beside it, synced, renamed over it, and the
// folder synced. Negative on failure.
double syncedWriteSeconds(const QString &path, const QByteArray &bytes);

} // namespace benchfiles

#endif
