// Shotcut's entry for the Vizorel frei0r filter (vizorel.so); the controls are in ui.qml.
import QtQuick 2.12
import org.shotcut.qml 1.0

Metadata {
    type: Metadata.Filter
    name: qsTr('Loupe (Vizorel)')
    keywords: qsTr('magnify zoom lens loupe magnifier') + ' vizorel #rgba'
    mlt_service: 'frei0r.vizorel'
    qml: 'ui.qml'
}
