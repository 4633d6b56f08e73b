// The owner of a shared precompiled header (cmake/QevLibrary.cmake) needs a source of its own.
int main() { return 0; }
