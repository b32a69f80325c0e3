// A driver library that lacks most entry points: the loader must refuse it.
extern "C" __attribute__((visibility("default"))) int cuInit(unsigned int) { return 0; }
extern "C" __attribute__((visibility("default"))) int cuDeviceGetCount(int* count) {
    *count = 1;
    return 0;
}
extern "C" __attribute__((visibility("default"))) int cuDeviceGet(int* device, int) {
    *device = 0;
    return 0;
}
