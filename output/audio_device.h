// USB sound-card detection for the "auto-usb" device: which USB card comes
// first, why none is usable, and the polls that wait for a card to come or
// go. Everything reads the sysfs directories afresh and keeps no state, so
// any thread may call it.
#pragma once

#include <chrono>
#include <functional>
#include <regex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace output {

// Where the kernel lists sound cards and USB devices.
inline constexpr const char* soundCardPath = "/sys/class/sound";
inline constexpr const char* usbDevicePath = "/sys/bus/usb/devices";
// How often the waits look again.
inline constexpr auto usbPollInterval = std::chrono::seconds(2);

// "^card(\d+)$": a sound card's directory name and its number; compiled
// once, at program start.
const std::regex& soundCardPattern();

// The device string ("alsa/hw:CARD=<id>,DEV=0") of the USB sound card with
// the smallest number under `soundPath`, or "" when there is none. Cards
// whose links or id cannot be read are skipped. Blocks on sysfs reads only.
std::string usbAudioDevice(const std::string& soundPath);

// Why no USB output is available, as a sentence for the controllers: the
// adapter that needs its cable when a known USB-C adapter is present under
// `usbPath`, else "No USB audio output is connected.".
std::string usbAudioUnavailableMessage(const std::string& usbPath);

// Polls `probe` every `interval` until it gives a device string, which it
// returns; fails with the context's error when `ctx` ends first. Before each
// wait it asks `explain` for the reason; each reason that differs from the
// last one printed is printed as a line and handed to `report` (if any).
// After a printed reason, a found card prints
// "USB audio output detected; starting playback on %s.". Blocks.
base::Result<std::string> waitForUSBAudioDevice(const base::ContextPtr& ctx, const std::function<std::string()>& probe,
                                                const std::function<std::string()>& explain, base::duration interval,
                                                const std::function<void(const std::string&)>& report);

// Returns once `probe` gives anything other than `device` (the card went, or
// another one now comes first), polling every `interval` from now on, or
// when `ctx` ends. Blocks.
void waitForUSBAudioDisconnect(const base::ContextPtr& ctx, const std::string& device,
                               const std::function<std::string()>& probe, base::duration interval);

}  // namespace output
