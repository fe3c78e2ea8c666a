#include "core/startup.h"

int main() { return quib::run_proxy(); }
