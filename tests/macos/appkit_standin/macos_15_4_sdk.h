// What the SDK of macOS 15.4 adds that the check uses, declared as Apple's
// SDK does, so that the code kept for that SDK is parsed too.
#import <AppKit/AppKit.h>

typedef NS_ENUM(NSInteger, NSPasteboardAccessBehavior) {
    NSPasteboardAccessBehaviorDefault = 0,
    NSPasteboardAccessBehaviorAsk = 1,
    NSPasteboardAccessBehaviorAlwaysAllow = 2,
    NSPasteboardAccessBehaviorAlwaysDeny = 3,
};

@interface NSPasteboard (MacOS15_4)
@property(readonly) NSPasteboardAccessBehavior accessBehavior;
@end
