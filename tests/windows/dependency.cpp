// A library that a test plug-in imports from: where the loader looks for it is what is being tested.
extern "C" __declspec(dllexport) const char* zt_dependency_id() { return "needs_dependency"; }
