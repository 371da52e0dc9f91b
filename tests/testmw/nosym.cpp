// A module that loads but has no SlotGetFunctionList.
extern "C" __attribute__((visibility("default"))) int testmw_nosym_present(void) { return 1; }
