// A Qt platform plugin that only declares its keys. Its file name, unlike Qt's own
// libq<name>.so guess, names none of them; the display probe's tests read its metadata
// and never load it.
#include <QObject>
#include <QtPlugin>

class StubPlatformPlugin : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                        "stub_platform_plugin.json")
};

#include "stub_platform_plugin.moc"
