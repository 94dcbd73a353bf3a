// The lens on Shotcut's video: drag its middle to move the Center, drag the handle on its edge
// to change the Size. A keyframed value gets a keyframe at the playhead, as the sliders do.
// Values go to the filter with 6 significant digits, as ui.qml sends them.
import QtQuick 2.12
import Shotcut.Controls 1.0 as Shotcut

Shotcut.VuiBase {
    id: vui

    property real zoom: (video.zoom > 0) ? video.zoom : 1
    property real centerX: 0.5
    property real centerY: 0.5
    property real size: 0.05
    property bool blockUpdate: false

    function getPosition() {
        return Math.max(producer.position - (filter.in - producer.in), 0)
    }
    function six(value) {
        return Number(value.toPrecision(6))
    }
    function keyframed(name) {
        return filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount(name) > 0
    }
    function send(name, value) {
        if (keyframed(name))
            filter.set(name, six(value), getPosition())
        else
            filter.set(name, six(value))
    }
    function readFilter() {
        if (blockUpdate)
            return
        var position = getPosition()
        centerX = filter.getDouble('center-x', position)
        centerY = filter.getDouble('center-y', position)
        size = filter.getDouble('size-share', position)
    }

    Component.onCompleted: {
        application.showStatusMessage(qsTr('Drag the lens to move it, its handle to resize it'))
        readFilter()
    }

    Flickable {
        anchors.fill: parent
        interactive: false
        clip: true
        contentWidth: video.rect.width * zoom
        contentHeight: video.rect.height * zoom
        contentX: video.offset.x
        contentY: video.offset.y

        Item {
            id: videoItem

            x: video.rect.x
            y: video.rect.y
            width: video.rect.width
            height: video.rect.height
            scale: zoom

            // The lens outline: a circle of the Size around the Center.
            Rectangle {
                id: lens

                property real radius2: Math.max(vui.size * videoItem.width, 4)
                x: vui.centerX * videoItem.width - radius2
                y: vui.centerY * videoItem.height - radius2
                width: 2 * radius2
                height: 2 * radius2
                radius: radius2
                color: 'transparent'
                border.color: 'white'
                border.width: Math.max(Math.round(1.33 / zoom), 1)

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.SizeAllCursor
                    property real startX: 0
                    property real startY: 0
                    onPressed: {
                        startX = mouse.x
                        startY = mouse.y
                        vui.blockUpdate = true
                    }
                    onPositionChanged: {
                        var x = Math.min(Math.max(vui.centerX + (mouse.x - startX) / videoItem.width, 0), 1)
                        var y = Math.min(Math.max(vui.centerY + (mouse.y - startY) / videoItem.height, 0), 1)
                        vui.centerX = x
                        vui.centerY = y
                        send('center-x', x)
                        send('center-y', y)
                    }
                    onReleased: vui.blockUpdate = false
                }
            }

            // The Size handle, on the lens's right edge.
            Rectangle {
                id: sizeHandle

                width: Math.max(Math.round(10 / zoom), 5)
                height: width
                radius: width / 2
                color: 'white'
                border.color: 'black'
                x: lens.x + lens.width - width / 2
                y: lens.y + lens.height / 2 - height / 2

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.SizeHorCursor
                    onPressed: vui.blockUpdate = true
                    onPositionChanged: {
                        var edge = sizeHandle.x + mouse.x
                        var share = Math.min(Math.max((edge - vui.centerX * videoItem.width) / videoItem.width, 0), 1)
                        vui.size = share
                        send('size-share', share)
                    }
                    onReleased: vui.blockUpdate = false
                }
            }
        }
    }

    Connections {
        function onChanged() {
            readFilter()
        }
        target: filter
    }

    Connections {
        function onPositionChanged() {
            readFilter()
        }
        target: producer
    }
}
