import QtQuick

// The ease-out timing curve: full speed at the start, slow end.
NumberAnimation {
    easing.type: Easing.BezierSpline
    easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
}
