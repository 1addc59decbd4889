// Entry point: wires the subsystems together (filled in as they land).
int main() { return 0; }
