// Keeps a library that is still being filled in a real static library.
