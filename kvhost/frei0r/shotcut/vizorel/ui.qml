// Shotcut's controls for the Vizorel frei0r filter (vizorel.so). Each control sets one of the
// filter's parameters by its name. Numbers are shown in the effect's own units over its slider
// ranges: the filter's value is the shown value divided by the control's factor. Choices are
// sent as the filter's names for them.
import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.12
import Shotcut.Controls 1.0 as Shotcut

Item {
    id: root
    width: 400
    height: 330

    // name: the filter's parameter; factor: shown value / filter value; initial: filter value
    property var numbers: [
        { name: 'center-x', factor: 100, initial: 0.5 },
        { name: 'center-y', factor: 100, initial: 0.5 },
        { name: 'magnification', factor: 1200, initial: 0.125 },
        { name: 'size', factor: 1200, initial: 0.08333333333333333 },
        { name: 'feather', factor: 100, initial: 0 },
        { name: 'opacity', factor: 100, initial: 1 }
    ]
    property var choices: [
        { name: 'shape', values: ['circle', 'square'], initial: 'circle' },
        { name: 'link', values: ['none', 'size-to-magnification', 'size-feather-to-magnification'], initial: 'none' },
        { name: 'scaling', values: ['standard', 'soft', 'scatter'], initial: 'standard' },
        { name: 'blending-mode', values: ['none', 'normal', 'add', 'multiply', 'screen', 'overlay', 'soft-light', 'hard-light', 'color-dodge', 'color-burn', 'darken', 'lighten', 'difference', 'exclusion', 'hue', 'saturation', 'color', 'luminosity'], initial: 'normal' }
    ]
    property bool loading: true

    function number(i) { return numbers[i] }
    function shown(i, slider) {
        var v = filter.getDouble(numbers[i].name) * numbers[i].factor
        return Math.max(slider.minimumValue, Math.min(slider.maximumValue, v))
    }
    function setNumber(i, value) {
        if (!loading) filter.set(numbers[i].name, value / numbers[i].factor)
    }
    // Choices compare as the filter does: letters and digits, any case.
    function plain(text) { return String(text).toLowerCase().replace(/[^a-z0-9]/g, '') }
    function choiceIndex(i) {
        var current = plain(filter.get(choices[i].name))
        for (var k = 0; k < choices[i].values.length; ++k)
            if (plain(choices[i].values[k]) === current) return k
        return choices[i].values.indexOf(choices[i].initial)
    }
    function setChoice(i, index) {
        if (!loading) filter.set(choices[i].name, choices[i].values[index])
    }

    Component.onCompleted: {
        if (filter.isNew) {
            for (var i = 0; i < numbers.length; ++i) filter.set(numbers[i].name, numbers[i].initial)
            for (var k = 0; k < choices.length; ++k) filter.set(choices[k].name, choices[k].initial)
        }
        centerXControl.value = shown(0, centerXControl)
        centerYControl.value = shown(1, centerYControl)
        magnificationControl.value = shown(2, magnificationControl)
        sizeControl.value = shown(3, sizeControl)
        featherControl.value = shown(4, featherControl)
        opacityControl.value = shown(5, opacityControl)
        shapeControl.currentIndex = choiceIndex(0)
        linkControl.currentIndex = choiceIndex(1)
        scalingControl.currentIndex = choiceIndex(2)
        blendingControl.currentIndex = choiceIndex(3)
        loading = false
    }

    GridLayout {
        anchors.fill: parent
        anchors.margins: 8
        columns: 3

        Label { text: qsTr('Shape'); Layout.alignment: Qt.AlignRight }
        ComboBox {
            id: shapeControl
            Layout.columnSpan: 2
            model: [qsTr('Circle'), qsTr('Square')]
            onActivated: setChoice(0, index)
        }

        Label { text: qsTr('Center'); Layout.alignment: Qt.AlignRight }
        RowLayout {
            Layout.columnSpan: 2
            Shotcut.SliderSpinner {
                id: centerXControl
                minimumValue: 0
                maximumValue: 100
                decimals: 2
                suffix: ' %'
                onValueChanged: setNumber(0, value)
            }
            Shotcut.SliderSpinner {
                id: centerYControl
                minimumValue: 0
                maximumValue: 100
                decimals: 2
                suffix: ' %'
                onValueChanged: setNumber(1, value)
            }
        }

        Label { text: qsTr('Magnification'); Layout.alignment: Qt.AlignRight }
        Shotcut.SliderSpinner {
            id: magnificationControl
            minimumValue: 100
            maximumValue: 600
            decimals: 1
            suffix: ' %'
            onValueChanged: setNumber(2, value)
        }
        Shotcut.UndoButton { onClicked: magnificationControl.value = number(2).initial * number(2).factor }

        Label { text: qsTr('Link'); Layout.alignment: Qt.AlignRight }
        ComboBox {
            id: linkControl
            Layout.columnSpan: 2
            model: [qsTr('None'), qsTr('Size To Magnification'), qsTr('Size & Feather To Magnification')]
            onActivated: setChoice(1, index)
        }

        Label { text: qsTr('Size'); Layout.alignment: Qt.AlignRight }
        Shotcut.SliderSpinner {
            id: sizeControl
            minimumValue: 10
            maximumValue: 600
            decimals: 1
            suffix: ' px'
            onValueChanged: setNumber(3, value)
        }
        Shotcut.UndoButton { onClicked: sizeControl.value = number(3).initial * number(3).factor }

        Label { text: qsTr('Feather'); Layout.alignment: Qt.AlignRight }
        Shotcut.SliderSpinner {
            id: featherControl
            minimumValue: 0
            maximumValue: 50
            decimals: 1
            suffix: ' px'
            onValueChanged: setNumber(4, value)
        }
        Shotcut.UndoButton { onClicked: featherControl.value = number(4).initial * number(4).factor }

        Label { text: qsTr('Opacity'); Layout.alignment: Qt.AlignRight }
        Shotcut.SliderSpinner {
            id: opacityControl
            minimumValue: 0
            maximumValue: 100
            decimals: 1
            suffix: ' %'
            onValueChanged: setNumber(5, value)
        }
        Shotcut.UndoButton { onClicked: opacityControl.value = number(5).initial * number(5).factor }

        Label { text: qsTr('Scaling'); Layout.alignment: Qt.AlignRight }
        ComboBox {
            id: scalingControl
            Layout.columnSpan: 2
            model: [qsTr('Standard'), qsTr('Soft'), qsTr('Scatter')]
            onActivated: setChoice(2, index)
        }

        Label { text: qsTr('Blending Mode'); Layout.alignment: Qt.AlignRight }
        ComboBox {
            id: blendingControl
            Layout.columnSpan: 2
            model: [qsTr('None'), qsTr('Normal'), qsTr('Add'), qsTr('Multiply'), qsTr('Screen'), qsTr('Overlay'), qsTr('Soft Light'), qsTr('Hard Light'), qsTr('Color Dodge'), qsTr('Color Burn'), qsTr('Darken'), qsTr('Lighten'), qsTr('Difference'), qsTr('Exclusion'), qsTr('Hue'), qsTr('Saturation'), qsTr('Color'), qsTr('Luminosity')]
            onActivated: setChoice(3, index)
        }

        Item { Layout.fillHeight: true }
    }
}
