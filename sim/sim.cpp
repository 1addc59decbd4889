// The simulated sensor (being written).
