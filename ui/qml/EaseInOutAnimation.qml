import QtQuick

// The ease-in-out timing curve: slow start, slow end.
NumberAnimation {
    easing.type: Easing.BezierSpline
    easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
}
