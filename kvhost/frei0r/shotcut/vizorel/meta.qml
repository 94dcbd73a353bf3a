// Shotcut's entry for the Vizorel frei0r filter (vizorel.so): the controls are in ui.qml, the
// Center and Size to drag on the video in vui.qml. Every number is keyframable.
import QtQuick 2.12
import org.shotcut.qml 1.0

Metadata {
    type: Metadata.Filter
    objectName: 'vizorelLoupe'
    name: qsTr('Loupe (Vizorel)')
    keywords: qsTr('magnify zoom lens loupe magnifier', 'search keywords for the Loupe video filter') + ' vizorel #rgba'
    mlt_service: 'frei0r.vizorel'
    qml: 'ui.qml'
    vui: 'vui.qml'

    keyframes {
        allowAnimateIn: true
        allowAnimateOut: true
        simpleProperties: ['center-x', 'center-y', 'magnification', 'size-share', 'feather-share', 'opacity']
        parameters: [
            Parameter {
                name: qsTr('Center X')
                property: 'center-x'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: qsTr('Center Y')
                property: 'center-y'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: qsTr('Magnification')
                property: 'magnification'
                isCurve: true
                minimum: 0.0833333
                maximum: 0.5
            },
            Parameter {
                name: qsTr('Size')
                property: 'size-share'
                isCurve: true
                minimum: 0
                maximum: 0.3
            },
            Parameter {
                name: qsTr('Feather')
                property: 'feather-share'
                isCurve: true
                minimum: 0
                maximum: 0.025
            },
            Parameter {
                name: qsTr('Opacity')
                property: 'opacity'
                isCurve: true
                minimum: 0
                maximum: 1
            }
        ]
    }
}
