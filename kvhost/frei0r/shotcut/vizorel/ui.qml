// Shotcut's controls for the Vizorel frei0r filter (vizorel.so), in Shotcut's way: a preset
// row, and for every number a slider in the effect's own units with its undo and keyframe
// buttons. Each control sets one of the filter's parameters by its name; a number goes to the
// filter as the shown value divided by its factor, to 6 significant digits, which is all
// Shotcut keeps when it saves: what is saved renders what the preview showed. Lengths are
// shares of the frame width, so a preview at any scale frames what the render frames.
import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.12
import Shotcut.Controls 1.0 as Shotcut

Shotcut.KeyframableFilter {
    id: root

    // name: the filter's parameter; factor: shown value / filter value; initial: shown value
    property var numbers: [
        { name: 'center-x', factor: 100, initial: 50 },
        { name: 'center-y', factor: 100, initial: 50 },
        { name: 'magnification', factor: 1200, initial: 150 },
        { name: 'size-share', factor: 100, initial: 5 },
        { name: 'feather-share', factor: 100, initial: 0 },
        { name: 'opacity', factor: 100, initial: 100 }
    ]
    property var choices: [
        { name: 'shape', values: ['circle', 'square'], initial: 'circle' },
        { name: 'link', values: ['none', 'size-to-magnification', 'size-feather-to-magnification'], initial: 'none' },
        { name: 'scaling', values: ['standard', 'soft', 'scatter'], initial: 'standard' },
        { name: 'blending-mode', values: ['none', 'normal', 'add', 'multiply', 'screen', 'overlay', 'soft-light', 'hard-light', 'color-dodge', 'color-burn', 'darken', 'lighten', 'difference', 'exclusion', 'hue', 'saturation', 'color', 'luminosity'], initial: 'normal' }
    ]

    // The filter's value for a shown one: 6 significant digits, as Shotcut saves it.
    function toFilter(i, shown) {
        return Number((shown / numbers[i].factor).toPrecision(6))
    }
    function shownAt(i, position) {
        return filter.getDouble(numbers[i].name, position) * numbers[i].factor
    }
    // Choices compare as the filter does: letters and digits, any case.
    function plain(text) {
        return String(text).toLowerCase().replace(/[^a-z0-9]/g, '')
    }
    function choiceIndex(i) {
        var current = plain(filter.get(choices[i].name))
        for (var k = 0; k < choices[i].values.length; ++k)
            if (plain(choices[i].values[k]) === current)
                return k
        return choices[i].values.indexOf(choices[i].initial)
    }
    function setChoice(i, index) {
        if (!blockUpdate)
            filter.set(choices[i].name, choices[i].values[index])
    }
    function keyframed(name) {
        return filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount(name) > 0
    }
    function sliders() {
        return [centerXSlider, centerYSlider, magnificationSlider, sizeSlider, featherSlider, opacitySlider]
    }
    function keyframeButtons() {
        return [centerXKeyframesButton, centerYKeyframesButton, magnificationKeyframesButton, sizeKeyframesButton, featherKeyframesButton, opacityKeyframesButton]
    }

    function setControls() {
        var position = getPosition()
        blockUpdate = true
        var s = sliders(), b = keyframeButtons()
        for (var i = 0; i < numbers.length; ++i) {
            s[i].value = shownAt(i, position)
            b[i].checked = keyframed(numbers[i].name)
        }

        shapeCombo.currentIndex = choiceIndex(0)
        linkCombo.currentIndex = choiceIndex(1)
        scalingCombo.currentIndex = choiceIndex(2)
        blendingCombo.currentIndex = choiceIndex(3)
        blockUpdate = false
        enableControls(isSimpleKeyframesActive())
    }

    function enableControls(enabled) {
        var s = sliders()
        for (var i = 0; i < s.length; ++i)
            s[i].enabled = enabled
    }

    function updateSimpleKeyframes() {
        setControls()
        var s = sliders(), b = keyframeButtons()
        for (var i = 0; i < numbers.length; ++i)
            updateFilter(numbers[i].name, toFilter(i, s[i].value), b[i], null)
    }

    keyframableParameters: ['center-x', 'center-y', 'magnification', 'size-share', 'feather-share', 'opacity']
    startValues: [0.5, 0.5, 0.125, 0.05, 0.0, 1.0]
    middleValues: [0.5, 0.5, 0.125, 0.05, 0.0, 1.0]
    endValues: [0.5, 0.5, 0.125, 0.05, 0.0, 1.0]
    width: 420
    height: 420

    Component.onCompleted: {
        if (filter.isNew) {
            for (var i = 0; i < numbers.length; ++i)
                filter.set(numbers[i].name, toFilter(i, numbers[i].initial))
            for (var k = 0; k < choices.length; ++k)
                filter.set(choices[k].name, choices[k].initial)
            filter.savePreset(preset.parameters)
        }
        setControls()
    }

    GridLayout {
        anchors.fill: parent
        anchors.margins: 8
        columns: 4

        Label {
            text: qsTr('Preset')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.Preset {
            id: preset

            parameters: ['center-x', 'center-y', 'magnification', 'size-share', 'feather-share', 'opacity', 'shape', 'link', 'scaling', 'blending-mode']
            Layout.columnSpan: 3
            onBeforePresetLoaded: resetSimpleKeyframes()
            onPresetSelected: {
                setControls()
                initializeSimpleKeyframes()
            }
        }


        Label {
            text: qsTr('Shape')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ComboBox {
            id: shapeCombo

            Layout.columnSpan: 3
            model: [qsTr('Circle'), qsTr('Square')]
            onActivated: setChoice(0, index)
        }


        Label {
            text: qsTr('Center X')
            Layout.alignment: Qt.AlignRight

            Shotcut.HoverTip {
                text: qsTr('Lens centre across the frame: 0 % is the left edge, 100 % the right')
            }
        }

        Shotcut.SliderSpinner {
            id: centerXSlider

            minimumValue: 0
            maximumValue: 100
            decimals: 2
            stepSize: 0.01
            suffix: qsTr(' %')
            onValueChanged: updateFilter(numbers[0].name, toFilter(0, value), centerXKeyframesButton, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: centerXSlider.value = numbers[0].initial
        }

        Shotcut.KeyframesButton {
            id: centerXKeyframesButton

            onToggled: {
                enableControls(true)
                toggleKeyframes(checked, numbers[0].name, toFilter(0, centerXSlider.value))
            }
        }


        Label {
            text: qsTr('Center Y')
            Layout.alignment: Qt.AlignRight

            Shotcut.HoverTip {
                text: qsTr('Lens centre down the frame: 0 % is the top edge, 100 % the bottom')
            }
        }

        Shotcut.SliderSpinner {
            id: centerYSlider

            minimumValue: 0
            maximumValue: 100
            decimals: 2
            stepSize: 0.01
            suffix: qsTr(' %')
            onValueChanged: updateFilter(numbers[1].name, toFilter(1, value), centerYKeyframesButton, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: centerYSlider.value = numbers[1].initial
        }

        Shotcut.KeyframesButton {
            id: centerYKeyframesButton

            onToggled: {
                enableControls(true)
                toggleKeyframes(checked, numbers[1].name, toFilter(1, centerYSlider.value))
            }
        }


        Label {
            text: qsTr('Magnification')
            Layout.alignment: Qt.AlignRight

            Shotcut.HoverTip {
                text: qsTr('How much the lens enlarges: 100 % is none')
            }
        }

        Shotcut.SliderSpinner {
            id: magnificationSlider

            minimumValue: 100
            maximumValue: 600
            decimals: 1
            stepSize: 0.1
            suffix: qsTr(' %')
            onValueChanged: updateFilter(numbers[2].name, toFilter(2, value), magnificationKeyframesButton, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: magnificationSlider.value = numbers[2].initial
        }

        Shotcut.KeyframesButton {
            id: magnificationKeyframesButton

            onToggled: {
                enableControls(true)
                toggleKeyframes(checked, numbers[2].name, toFilter(2, magnificationSlider.value))
            }
        }


        Label {
            text: qsTr('Link')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ComboBox {
            id: linkCombo

            Layout.columnSpan: 3
            model: [qsTr('None'), qsTr('Size To Magnification'), qsTr('Size & Feather To Magnification')]
            onActivated: setChoice(1, index)
        }


        Label {
            text: qsTr('Size')
            Layout.alignment: Qt.AlignRight

            Shotcut.HoverTip {
                text: qsTr('Radius of a round lens, half the side of a square one, as a share of the frame width (5 % is 96 px on a 1920-wide frame), so the preview frames what the render frames')
            }
        }

        Shotcut.SliderSpinner {
            id: sizeSlider

            minimumValue: 0
            maximumValue: 30
            decimals: 2
            stepSize: 0.01
            suffix: qsTr(' %')
            onValueChanged: updateFilter(numbers[3].name, toFilter(3, value), sizeKeyframesButton, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: sizeSlider.value = numbers[3].initial
        }

        Shotcut.KeyframesButton {
            id: sizeKeyframesButton

            onToggled: {
                enableControls(true)
                toggleKeyframes(checked, numbers[3].name, toFilter(3, sizeSlider.value))
            }
        }


        Label {
            text: qsTr('Feather')
            Layout.alignment: Qt.AlignRight

            Shotcut.HoverTip {
                text: qsTr('Width of the soft edge as a share of the frame width')
            }
        }

        Shotcut.SliderSpinner {
            id: featherSlider

            minimumValue: 0
            maximumValue: 2.5
            decimals: 2
            stepSize: 0.01
            suffix: qsTr(' %')
            onValueChanged: updateFilter(numbers[4].name, toFilter(4, value), featherKeyframesButton, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: featherSlider.value = numbers[4].initial
        }

        Shotcut.KeyframesButton {
            id: featherKeyframesButton

            onToggled: {
                enableControls(true)
                toggleKeyframes(checked, numbers[4].name, toFilter(4, featherSlider.value))
            }
        }


        Label {
            text: qsTr('Opacity')
            Layout.alignment: Qt.AlignRight

            Shotcut.HoverTip {
                text: qsTr('How much of the lens shows over the picture')
            }
        }

        Shotcut.SliderSpinner {
            id: opacitySlider

            minimumValue: 0
            maximumValue: 100
            decimals: 1
            stepSize: 0.1
            suffix: qsTr(' %')
            onValueChanged: updateFilter(numbers[5].name, toFilter(5, value), opacityKeyframesButton, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: opacitySlider.value = numbers[5].initial
        }

        Shotcut.KeyframesButton {
            id: opacityKeyframesButton

            onToggled: {
                enableControls(true)
                toggleKeyframes(checked, numbers[5].name, toFilter(5, opacitySlider.value))
            }
        }


        Label {
            text: qsTr('Scaling')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ComboBox {
            id: scalingCombo

            Layout.columnSpan: 3
            model: [qsTr('Standard'), qsTr('Soft'), qsTr('Scatter')]
            onActivated: setChoice(2, index)
        }


        Label {
            text: qsTr('Blending Mode')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ComboBox {
            id: blendingCombo

            Layout.columnSpan: 3
            model: [qsTr('None'), qsTr('Normal'), qsTr('Add'), qsTr('Multiply'), qsTr('Screen'), qsTr('Overlay'), qsTr('Soft Light'), qsTr('Hard Light'), qsTr('Color Dodge'), qsTr('Color Burn'), qsTr('Darken'), qsTr('Lighten'), qsTr('Difference'), qsTr('Exclusion'), qsTr('Hue'), qsTr('Saturation'), qsTr('Color'), qsTr('Luminosity')]
            onActivated: setChoice(3, index)
        }


        Item {
            Layout.fillHeight: true
        }
    }

    Connections {
        function onChanged() {
            setControls()
        }
        function onInChanged() {
            updateSimpleKeyframes()
        }
        function onOutChanged() {
            updateSimpleKeyframes()
        }
        function onAnimateInChanged() {
            updateSimpleKeyframes()
        }
        function onAnimateOutChanged() {
            updateSimpleKeyframes()
        }
        function onPropertyChanged(name) {
            setControls()
        }

        target: filter
    }

    Connections {
        function onPositionChanged() {
            setControls()
        }

        target: producer
    }
}
