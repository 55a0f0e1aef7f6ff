// VantorelRelay: pairs game connections through one relay port.
#include "app/run.hpp"

int main(int argc, char** argv) { return app::run(argc, argv); }
