// Apple's AppKit names that GNUstep's lacks, under Apple's names, for the
// syntax check of the Objective-C++ files against GNUstep's headers.
#import <AppKit/AppKit.h>

#define NSBitmapImageFileTypePNG NSPNGFileType
