// Cloud upload (being written).
