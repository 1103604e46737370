/*
 * Posts and observes named distributed notifications through CoreFoundation's distributed centre
 * on Apple builds; on other builds each call reports no centre, failure or no observer. Names
 * become CFStrings that are released once they are posted or registered. A Beobachter registers
 * its own address as the observer pointer: the centre hands that pointer to the C callback, which
 * passes it to melden to reach the stored callback. The destructor removes every registration made
 * under that address.
 */
#include "platform/mitteilung.h"

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#endif

namespace Mitteilung {

#ifdef __APPLE__

namespace {

// `text` as a CoreFoundation string the caller releases; nullptr when it is not valid UTF-8.
CFStringRef cfText(std::string_view text) {
    // The final false means no leading byte-order mark is looked for; bytes that are not valid
    // UTF-8 make the call return nullptr.
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                   static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// The centre's callback: `observer` is the Beobachter that registered.
void angekommen(CFNotificationCenterRef, void* observer, CFStringRef, const void*,
                CFDictionaryRef) {
    if (observer) Beobachter::melden(observer);
}

} // namespace

bool vorhanden() {
    return CFNotificationCenterGetDistributedCenter() != nullptr;
}

bool senden(std::string_view name) {
    CFNotificationCenterRef zentrum = CFNotificationCenterGetDistributedCenter();
    CFStringRef cfName = cfText(name);
    if (!zentrum || !cfName) {
        if (cfName) CFRelease(cfName);
        return false;
    }
    CFNotificationCenterPostNotification(zentrum, cfName, nullptr, nullptr, true);
    CFRelease(cfName);
    return true;
}

std::unique_ptr<Beobachter> Beobachter::anmelden(std::string_view name,
                                                 std::function<void()> rueckruf) {
    CFNotificationCenterRef zentrum = CFNotificationCenterGetDistributedCenter();
    CFStringRef cfName = cfText(name);
    if (!zentrum || !cfName) {
        if (cfName) CFRelease(cfName);
        return nullptr;
    }
    // The object lives on the heap, so the address given to the centre stays fixed while the
    // unique_ptr moves to the caller.
    std::unique_ptr<Beobachter> b(new Beobachter(std::move(rueckruf)));
    CFNotificationCenterAddObserver(zentrum, b.get(), angekommen, cfName, nullptr,
                                    CFNotificationSuspensionBehaviorDeliverImmediately);
    CFRelease(cfName);
    return b;
}

Beobachter::~Beobachter() {
    CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetDistributedCenter(), this);
}

#else

bool vorhanden() {
    return false;
}

bool senden(std::string_view) {
    return false;
}

std::unique_ptr<Beobachter> Beobachter::anmelden(std::string_view, std::function<void()>) {
    return nullptr;
}

Beobachter::~Beobachter() = default;

#endif

Beobachter::Beobachter(std::function<void()> rueckruf) : rueckruf_(std::move(rueckruf)) {}

void Beobachter::melden(const void* beobachter) {
    const auto* b = static_cast<const Beobachter*>(beobachter);
    // An empty callback is skipped rather than called.
    if (b->rueckruf_) b->rueckruf_();
}

} // namespace Mitteilung
