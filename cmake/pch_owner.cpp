// Compiled only to build the libraries' precompiled header (cmake/build_speed.cmake).
