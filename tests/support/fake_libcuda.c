/* A stand-in for the CUDA driver library, built by the tests as libcuda.so.1 so the
 * engine's run-time loading, probing and allocation witness can be driven on a machine
 * without a GPU. Its behaviour is scripted by environment variables, read at cuInit:
 *
 *   KORVANE_FAKE_CUDA_DEVICES  devices separated by ';', each "name|uuid|major.minor" with
 *                              the UUID as 32 hex digits (unset: no device)
 *   KORVANE_FAKE_CUDA_COUNT    the device count to report instead of the number listed
 *   KORVANE_FAKE_CUDA_MEMORY   "free:total" in bytes (default 8 GiB free of 16 GiB)
 *   KORVANE_FAKE_CUDA_FAIL     "entry=status,..." e.g. "cuInit=100,cuDeviceGetUuid=999";
 *                              "entry@N=status" fails only for device ordinal N
 *   KORVANE_FAKE_CUDA_ALLOCS_BEFORE_FAILURE
 *                              allocations that succeed before cuMemAlloc_v2 starts
 *                              failing (with its FAIL status, else out of memory)
 *   KORVANE_FAKE_CUDA_UNCOUNTED_ALLOCS
 *                              "1": allocations do not lower the free-memory counter
 *
 * Like the real driver, every call before a successful cuInit fails with
 * CUDA_ERROR_NOT_INITIALIZED, and memory calls need a current context. The library keeps
 * count of retained contexts, pushed contexts and live allocations, which the tests read
 * through korvane_fake_cuda_state to check that every path gives back what it took.
 *
 * Built a second time with KORVANE_FAKE_CUDA_WITHOUT_MEMSET, it lacks cuMemsetD8_v2. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Default visibility keeps these entry points exported by name even when the library is built with
   symbols hidden by default, so run-time lookup by name finds them. */
#define EXPORT __attribute__((visibility("default")))

/* Status values returned by the entry points, then table capacities, then the offset that turns a
   device ordinal into the handle the calls pass around: ordinal N has handle 1000 + N. */
enum {
  kSuccess = 0,
  kInvalidValue = 1,
  kOutOfMemory = 2,
  kNotInitialized = 3,
  kInvalidDevice = 101,
  kInvalidContext = 201,
  kMaxDevices = 8,
  kMaxFailures = 16,
  kMaxAllocations = 256,
  kDeviceBase = 1000,
};

/* One scripted device; parse_device cuts the name to 299 characters plus its terminator and leaves
   major.minor at 8.6 unless the script gives them. */
struct Device {
  char name[300];
  unsigned char uuid[16];
  int major;
  int minor;
};

/* One parsed item of KORVANE_FAKE_CUDA_FAIL: "cuDeviceGetUuid@1=999" becomes entry
   "cuDeviceGetUuid", ordinal 1, status 999. */
struct Failure {
  char entry[64];
  int ordinal; /* -1: any */
  int status;
};

/* The pointer is only a number handed out by cuMemAlloc_v2, never dereferenced; cuMemsetD8_v2 and
   cuMemFree_v2 check addresses against this table. */
struct Allocation {
  unsigned long long pointer;
  size_t bytes;
};

/* Set by the first successful cuInit and never cleared, so a later failing cuInit leaves the
   library initialised. */
static int g_initialised;
static struct Device g_devices[kMaxDevices];
static int g_device_count;
/* May exceed g_device_count; ordinals past the listed devices then fail in cuDeviceGet with an
   invalid-device status. */
static int g_reported_count;
static struct Failure g_failures[kMaxFailures];
static int g_failure_count;
/* Overwritten by cuInit only when KORVANE_FAKE_CUDA_MEMORY is set, so without it a repeated cuInit
   keeps the free count lowered by live allocations. */
static unsigned long long g_free = 8ull << 30;
static unsigned long long g_total = 16ull << 30;
/* -1 means no limit; otherwise the number of further allocations cuMemAlloc_v2 may grant. */
static long g_allocs_before_failure = -1;
static int g_uncounted_allocs;
static struct Allocation g_allocations[kMaxAllocations];
static int g_allocation_count;
/* Only ever grows, so an address is never handed out twice, even after it is freed. */
static unsigned long long g_next_pointer = 0x10000;
/* Global counts, not per device or per context: releases and pops just decrement them, and
   korvane_fake_cuda_state reports them with g_allocation_count. */
static int g_retained;
static int g_pushed;

/* A character that is not a hex digit reads as 0 rather than stopping the parse. */
static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

/* The text is a slice of the whole variable, not terminated at `length`, so the searches for '|'
   are bounded by `length`. */
static void parse_device(const char* text, size_t length, struct Device* device) {
  const char* end = text + length;
  const char* bar = memchr(text, '|', length);
  const char* name_end = bar != NULL ? bar : end;
  size_t name_length = (size_t)(name_end - text);
  if (name_length >= sizeof device->name) name_length = sizeof device->name - 1;
  memcpy(device->name, text, name_length);
  device->name[name_length] = '\0';
  device->major = 8;
  device->minor = 6;
  if (bar == NULL) return;
  const char* uuid = bar + 1;
  /* Reads one byte per two digits and stops once fewer than two characters remain before `end`. */
  for (int i = 0; i < 16 && uuid + 2 * i + 1 < end; ++i) {
    device->uuid[i] = (unsigned char)(hex_value(uuid[2 * i]) << 4 | hex_value(uuid[2 * i + 1]));
  }
  const char* second = memchr(uuid, '|', (size_t)(end - uuid));
  if (second != NULL) sscanf(second + 1, "%d.%d", &device->major, &device->minor);
}

/* Splits the variable on ';' and keeps at most kMaxDevices entries. Each slot is zeroed first, so
   fields parse_device does not reach start cleared. */
static void parse_devices(void) {
  const char* text = getenv("KORVANE_FAKE_CUDA_DEVICES");
  g_device_count = 0;
  while (text != NULL && *text != '\0' && g_device_count < kMaxDevices) {
    const char* semicolon = strchr(text, ';');
    size_t length = semicolon != NULL ? (size_t)(semicolon - text) : strlen(text);
    memset(&g_devices[g_device_count], 0, sizeof g_devices[0]);
    parse_device(text, length, &g_devices[g_device_count++]);
    text = semicolon != NULL ? semicolon + 1 : NULL;
  }
}

static void parse_failures(void) {
  const char* text = getenv("KORVANE_FAKE_CUDA_FAIL");
  g_failure_count = 0;
  while (text != NULL && *text != '\0' && g_failure_count < kMaxFailures) {
    struct Failure* failure = &g_failures[g_failure_count];
    char entry[64] = {0};
    int status = 0;
    int consumed = 0;
    /* %n records how far the item reached so the loop can step past it. The first item that is not
       name=number ends parsing, and the items before it are kept. */
    if (sscanf(text, "%63[^=,]=%d%n", entry, &status, &consumed) != 2) break;
    /* A "@N" suffix limits the failure to ordinal N and is cut off before the name is stored. */
    char* at = strchr(entry, '@');
    failure->ordinal = -1;
    if (at != NULL) {
      failure->ordinal = atoi(at + 1);
      *at = '\0';
    }
    snprintf(failure->entry, sizeof failure->entry, "%s", entry);
    failure->status = status;
    ++g_failure_count;
    text += consumed;
    if (*text == ',') ++text;
  }
}

/* Every variable is read again at each cuInit, so a test can change the script between calls. The
   device and failure lists are rebuilt, but allocations and context counts carry over. */
static void read_script(void) {
  parse_devices();
  parse_failures();
  const char* count = getenv("KORVANE_FAKE_CUDA_COUNT");
  g_reported_count = count != NULL ? atoi(count) : g_device_count;
  const char* memory = getenv("KORVANE_FAKE_CUDA_MEMORY");
  if (memory != NULL) sscanf(memory, "%llu:%llu", &g_free, &g_total);
  const char* allocs = getenv("KORVANE_FAKE_CUDA_ALLOCS_BEFORE_FAILURE");
  g_allocs_before_failure = allocs != NULL ? atol(allocs) : -1;
  const char* uncounted = getenv("KORVANE_FAKE_CUDA_UNCOUNTED_ALLOCS");
  g_uncounted_allocs = uncounted != NULL && strcmp(uncounted, "1") == 0;
}

/* The scripted status of `entry` (for `ordinal`, or -1 when the call names no device). */
static int scripted(const char* entry, int ordinal) {
  /* The first matching item wins, so an item without "@N" listed earlier hides a later per-ordinal
     item for the same entry. */
  for (int i = 0; i < g_failure_count; ++i) {
    const struct Failure* f = &g_failures[i];
    if (strcmp(f->entry, entry) == 0 && (f->ordinal == -1 || f->ordinal == ordinal)) return f->status;
  }
  return kSuccess;
}

/* With two devices, handle 1001 is ordinal 1 and handle 1002 gives NULL. */
static struct Device* device_of(int handle) {
  const int ordinal = handle - kDeviceBase;
  return ordinal >= 0 && ordinal < g_device_count ? &g_devices[ordinal] : NULL;
}

/* The do/while(0) wrapper lets the macro stand as one statement followed by a semicolon, even
   inside an unbraced if. */
#define REQUIRE_INIT()                       \
  do {                                       \
    if (!g_initialised) return kNotInitialized; \
  } while (0)

/* Nonzero flags are rejected before the script is read, so such a call neither initialises nor
   refreshes anything. */
EXPORT int cuInit(unsigned int flags) {
  if (flags != 0) return kInvalidValue;
  read_script();
  const int status = scripted("cuInit", -1);
  if (status == kSuccess) g_initialised = 1;
  return status;
}

EXPORT int cuDeviceGetCount(int* count) {
  REQUIRE_INIT();
  const int status = scripted("cuDeviceGetCount", -1);
  if (status != kSuccess) return status;
  *count = g_reported_count;
  return kSuccess;
}

EXPORT int cuDeviceGet(int* device, int ordinal) {
  REQUIRE_INIT();
  /* The scripted status is checked before the range, so a scripted failure wins even for an
     ordinal that names no device. */
  const int status = scripted("cuDeviceGet", ordinal);
  if (status != kSuccess) return status;
  if (ordinal < 0 || ordinal >= g_device_count) return kInvalidDevice;
  *device = kDeviceBase + ordinal;
  return kSuccess;
}

EXPORT int cuDeviceGetName(char* name, int length, int handle) {
  REQUIRE_INIT();
  /* Here and in the other calls that take a handle, the handle is checked before the script, so a
     bad handle reports an invalid device whatever the script says. */
  const struct Device* device = device_of(handle);
  if (device == NULL) return kInvalidDevice;
  const int status = scripted("cuDeviceGetName", handle - kDeviceBase);
  if (status != kSuccess) return status;
  if (length <= 0) return kInvalidValue;
  /* Like the driver, a name as long as the buffer fills it without a terminator. */
  memset(name, 0, (size_t)length);
  size_t n = strlen(device->name);
  /* A 3-character name in an 8-byte buffer gives the name and five zero bytes; a 10-character name
     gives its first 8 characters and no terminator. */
  memcpy(name, device->name, n < (size_t)length ? n : (size_t)length);
  return kSuccess;
}

EXPORT int cuDeviceGetUuid(unsigned char* uuid, int handle) {
  REQUIRE_INIT();
  const struct Device* device = device_of(handle);
  if (device == NULL) return kInvalidDevice;
  const int status = scripted("cuDeviceGetUuid", handle - kDeviceBase);
  if (status != kSuccess) return status;
  memcpy(uuid, device->uuid, 16);
  return kSuccess;
}

EXPORT int cuDeviceGetAttribute(int* value, int attribute, int handle) {
  REQUIRE_INIT();
  const struct Device* device = device_of(handle);
  if (device == NULL) return kInvalidDevice;
  const int status = scripted("cuDeviceGetAttribute", handle - kDeviceBase);
  if (status != kSuccess) return status;
  /* Only attributes 75 and 76 are answered, with the device's major and minor numbers; any other
     attribute gets an invalid-value status. */
  if (attribute == 75) {
    *value = device->major;
  } else if (attribute == 76) {
    *value = device->minor;
  } else {
    return kInvalidValue;
  }
  return kSuccess;
}

EXPORT int cuDevicePrimaryCtxRetain(void** context, int handle) {
  REQUIRE_INIT();
  if (device_of(handle) == NULL) return kInvalidDevice;
  const int status = scripted("cuDevicePrimaryCtxRetain", handle - kDeviceBase);
  if (status != kSuccess) return status;
  *context = (void*)(uintptr_t)(0xC0000 + handle);
  ++g_retained;
  return kSuccess;
}

EXPORT int cuDevicePrimaryCtxRelease_v2(int handle) {
  REQUIRE_INIT();
  if (device_of(handle) == NULL) return kInvalidDevice;
  /* Does not check that this handle was retained; it only keeps the global count from going below
     zero. */
  if (g_retained == 0) return kInvalidContext;
  --g_retained;
  return kSuccess;
}

EXPORT int cuCtxPushCurrent_v2(void* context) {
  REQUIRE_INIT();
  if (context == NULL) return kInvalidContext;
  const int status = scripted("cuCtxPushCurrent_v2", -1);
  if (status != kSuccess) return status;
  ++g_pushed;
  return kSuccess;
}

EXPORT int cuCtxPopCurrent_v2(void** context) {
  REQUIRE_INIT();
  /* Which context was pushed is not tracked; only the count matters. */
  if (g_pushed == 0) return kInvalidContext;
  --g_pushed;
  if (context != NULL) *context = NULL;
  return kSuccess;
}

EXPORT int cuCtxSynchronize(void) {
  REQUIRE_INIT();
  /* This call and the memory calls need at least one pushed context, which stands in for a current
     context. */
  if (g_pushed == 0) return kInvalidContext;
  return scripted("cuCtxSynchronize", -1);
}

EXPORT int cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
  REQUIRE_INIT();
  if (g_pushed == 0) return kInvalidContext;
  const int status = scripted("cuMemGetInfo_v2", -1);
  if (status != kSuccess) return status;
  *free_bytes = (size_t)g_free;
  *total_bytes = (size_t)g_total;
  return kSuccess;
}

EXPORT int cuMemAlloc_v2(unsigned long long* pointer, size_t bytes) {
  REQUIRE_INIT();
  if (g_pushed == 0) return kInvalidContext;
  if (bytes == 0) return kInvalidValue;
  const int status = scripted("cuMemAlloc_v2", -1);
  /* With a limit set, the count decides: scripted failures are ignored until it reaches zero, then
     every call fails with the scripted status or out of memory. A limit of 2 grants two
     allocations and fails the third and later ones. */
  if (g_allocs_before_failure >= 0) {
    if (g_allocs_before_failure == 0) return status != kSuccess ? status : kOutOfMemory;
    --g_allocs_before_failure;
  } else if (status != kSuccess) {
    return status;
  }
  /* These checks come after the limit is decremented, so a call refused here still uses up one of
     the allowed allocations. */
  if (g_allocation_count == kMaxAllocations || (!g_uncounted_allocs && bytes > g_free)) return kOutOfMemory;
  *pointer = g_next_pointer;
  /* Addresses advance by the size rounded up to 4 KiB: 1 byte moves the next address by 0x1000,
     and 0x1001 bytes move it by 0x2000. */
  g_next_pointer += (bytes + 0xFFF) & ~(size_t)0xFFF;
  g_allocations[g_allocation_count].pointer = *pointer;
  g_allocations[g_allocation_count].bytes = bytes;
  ++g_allocation_count;
  if (!g_uncounted_allocs) g_free -= bytes;
  return kSuccess;
}

#ifndef KORVANE_FAKE_CUDA_WITHOUT_MEMSET
static struct Allocation* find_allocation(unsigned long long pointer, size_t bytes) {
  for (int i = 0; i < g_allocation_count; ++i) {
    struct Allocation* a = &g_allocations[i];
    /* bytes <= a->bytes is tested first so the subtraction cannot wrap. For 100 bytes at 0x10000,
       80 bytes at 0x10010 fit (16 <= 20), but 90 bytes do not. */
    if (pointer >= a->pointer && bytes <= a->bytes && pointer - a->pointer <= a->bytes - bytes) return a;
  }
  return NULL;
}

EXPORT int cuMemsetD8_v2(unsigned long long pointer, unsigned char value, size_t count) {
  (void)value;
  REQUIRE_INIT();
  if (g_pushed == 0) return kInvalidContext;
  if (find_allocation(pointer, count) == NULL) return kInvalidValue;  /* out of bounds */
  /* Nothing is written: only the bounds and the scripted status decide the result. */
  return scripted("cuMemsetD8_v2", -1);
}
#endif

EXPORT int cuMemFree_v2(unsigned long long pointer) {
  REQUIRE_INIT();
  if (g_pushed == 0) return kInvalidContext;
  for (int i = 0; i < g_allocation_count; ++i) {
    if (g_allocations[i].pointer != pointer) continue;
    if (!g_uncounted_allocs) g_free += g_allocations[i].bytes;
    /* The last entry moves into the freed slot, so order is not kept. Freeing the same pointer
       twice finds nothing the second time and returns an invalid-value status. */
    g_allocations[i] = g_allocations[--g_allocation_count];
    return kSuccess;
  }
  return kInvalidValue;
}

/* Needs no cuInit. Statuses not listed give NULL and an invalid-value status. */
EXPORT int cuGetErrorString(int status, const char** text) {
  switch (status) {
    case 0: *text = "no error"; return kSuccess;
    case 2: *text = "out of memory"; return kSuccess;
    case 100: *text = "no CUDA-capable device is detected"; return kSuccess;
    case 201: *text = "invalid device context"; return kSuccess;
    case 803: *text = "system has unsupported display driver / cuda driver combination"; return kSuccess;
    case 999: *text = "unknown error"; return kSuccess;
    default: *text = NULL; return kInvalidValue;
  }
}

/* Not a driver entry point: what the library holds now, for the tests. */
EXPORT void korvane_fake_cuda_state(int* retained, int* pushed, int* allocations) {
  *retained = g_retained;
  *pushed = g_pushed;
  *allocations = g_allocation_count;
}
