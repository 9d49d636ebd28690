import QtQuick

// The window's spring: a damped spring of response 0.8 s and damping fraction 0.7,
// starting at rest. Its motion is drawn as a Bézier spline through the spring's own
// positions and velocities, and lasts until the swing has died down to a thousandth.
NumberAnimation {
    id: spring

    readonly property real response: 0.8
    readonly property real dampingFraction: 0.7

    duration: Math.round(1000 * motion(response, dampingFraction).seconds)
    easing.type: Easing.BezierSpline
    easing.bezierCurve: motion(response, dampingFraction).curve

    function motion(response: real, dampingFraction: real) {
        const settledTo = 0.001
        // Eight segments stay within half a percent of the spring; Qt 6.4 corrupts
        // memory when a Behavior runs a spline of two dozen.
        const segments = 8
        const naturalFrequency = 2 * Math.PI / response
        const decay = dampingFraction * naturalFrequency
        const dampedFrequency = naturalFrequency * Math.sqrt(1 - dampingFraction * dampingFraction)
        const seconds = Math.log(1 / settledTo) / decay

        // Share of the way travelled after t seconds, and its rate per second.
        const position = t => 1 - Math.exp(-decay * t)
                         * (Math.cos(dampedFrequency * t) + decay / dampedFrequency * Math.sin(dampedFrequency * t))
        const velocity = t => Math.exp(-decay * t) * naturalFrequency * naturalFrequency / dampedFrequency
                         * Math.sin(dampedFrequency * t)

        // One cubic segment per step, its handles a third of the step along the spring's slope.
        const curve = []
        const step = 1 / segments
        for (let i = 0; i < segments; ++i) {
            const p0 = i * step, p1 = (i + 1) * step
            const t0 = p0 * seconds, t1 = p1 * seconds
            const end = i + 1 === segments ? 1 : position(t1)
            curve.push(p0 + step / 3, position(t0) + velocity(t0) * seconds * step / 3,
                       p1 - step / 3, end - velocity(t1) * seconds * step / 3,
                       p1, end)
        }
        return { seconds: seconds, curve: curve }
    }
}
