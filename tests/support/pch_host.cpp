// Only there to compile the test programs' precompiled headers.
int main() { return 0; }
