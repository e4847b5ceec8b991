// A shared library that is not a procedure module: it has no mcn_main.
extern "C" int not_a_module() { return 0; }
