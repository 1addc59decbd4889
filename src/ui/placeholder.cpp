// Monitor window (being written).
