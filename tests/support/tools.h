#ifndef ORVEK_TESTSUPPORT_TOOLS_H
#define ORVEK_TESTSUPPORT_TOOLS_H

#include <QString>
#include <QStringList>

// Other programs the tests run. scripts/setup.sh installs every one of them;
// where one is missing, the case that needs it is skipped with the reason,
// never failed and never passed without its check.
namespace testsupport {

// Empty when every program is on the search path; otherwise names the first
// missing one and the Debian package that brings it.
QString missingTool(const QStringList &programs);

} // namespace testsupport

#define ORVEK_SKIP_WITHOUT(...)                                                                                  \
    do {                                                                                                       \
        const QString orvekMissingTool = testsupport::missingTool({__VA_ARGS__});                            \
        if (!orvekMissingTool.isEmpty())                                                                        \
            QSKIP(qPrintable(orvekMissingTool));                                                               \
    } while (false)

#endif
