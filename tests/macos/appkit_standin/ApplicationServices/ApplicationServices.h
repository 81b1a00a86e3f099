// The part of Quartz Event Services the macOS key listener uses, declared as
// in Apple's SDK (CGEventTypes.h, CGEvent.h), for parsing that file on Linux.
// Types and signatures only; nothing here runs.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque handles: the structs are never defined, so code can only hold and pass these pointers,
// never look inside them.
typedef struct __CGEvent* CGEventRef;
typedef struct __CGEventTapProxy* CGEventTapProxy;
typedef uint64_t CGEventMask;

// The fixed uint32_t underlying type lets the two tap-disabled values sit at the top of the 32-bit
// range beside the small event numbers.
typedef enum CGEventType : uint32_t {
    kCGEventNull = 0,
    kCGEventKeyDown = 10,
    kCGEventKeyUp = 11,
    kCGEventTapDisabledByTimeout = 0xFFFFFFFE,
    kCGEventTapDisabledByUserInput = 0xFFFFFFFF,
} CGEventType;

// Turns an event type into its mask bit; kCGEventKeyDown (10) gives 1 << 10 = 0x400, and OR-ing in
// kCGEventKeyUp (11) makes 0xC00.
#define CGEventMaskBit(eventType) ((CGEventMask)1 << (eventType))

typedef enum CGEventTapLocation : uint32_t {
    kCGHIDEventTap = 0,
    // Enumerators without a value follow on from the one before, so this is 1 and
    // kCGAnnotatedSessionEventTap is 2.
    kCGSessionEventTap,
    kCGAnnotatedSessionEventTap,
} CGEventTapLocation;

typedef enum CGEventTapPlacement : uint32_t {
    kCGHeadInsertEventTap = 0,
    kCGTailAppendEventTap,
} CGEventTapPlacement;

typedef enum CGEventTapOptions : uint32_t {
    kCGEventTapOptionDefault = 0x00000000,
    kCGEventTapOptionListenOnly = 0x00000001,
} CGEventTapOptions;

typedef enum CGEventField : uint32_t {
    kCGKeyboardEventAutorepeat = 8,
    kCGKeyboardEventKeycode = 9,
} CGEventField;

typedef CGEventRef (*CGEventTapCallBack)(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                         void* userInfo);

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo);
void CGEventTapEnable(CFMachPortRef tap, bool enable);
int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);

// The modifier flags of an event (CGEventTypes.h).
typedef enum CGEventFlags : uint64_t {
    // Each flag is one bit (this one is 1 << 17), so several can be set at once and each is tested
    // with a bitwise AND.
    kCGEventFlagMaskShift = 0x00020000,
    kCGEventFlagMaskControl = 0x00040000,
    kCGEventFlagMaskAlternate = 0x00080000,
    kCGEventFlagMaskCommand = 0x00100000,
} CGEventFlags;
CGEventFlags CGEventGetFlags(CGEventRef event);
bool CGPreflightListenEventAccess(void);
bool CGRequestListenEventAccess(void);

#ifdef __cplusplus
}
#endif
