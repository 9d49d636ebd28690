import QtQuick

// The window's spring (about 0.8 s to settle, slightly under-damped).
NumberAnimation {
    duration: 800
    easing.type: Easing.OutBack
    easing.overshoot: 0.8
}
