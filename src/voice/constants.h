// Every size, rate, level and timing of the voice path in one place: the
// audio format, the packet layout, the capture processing and the jitter
// buffer. The engine and the sound devices add theirs here as well.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/rate.h"

namespace voice {

// Audio format of the whole voice subsystem: 16 kHz, mono, signed 16-bit.
inline constexpr int kSampleRate = 16000;
inline constexpr std::size_t kFrameSamples = 320;
inline constexpr std::size_t kFrameBytes = kFrameSamples * 2;
inline constexpr std::chrono::milliseconds kFrameDuration{20};
inline constexpr int kFrameMs = 20;
inline constexpr int kSampleMin = -32768;
inline constexpr int kSampleMax = 32767;
inline constexpr double kFullScale = 32768.0;

// Voice packets. Both versions start with the magic and the version byte.
inline constexpr std::array<std::uint8_t, 4> kPacketMagic{'Q', 'I', 'V', 'V'};
inline constexpr std::size_t kPacketMinSize = 5;  // magic + version
inline constexpr std::uint8_t kPacketVersion1 = 1;
inline constexpr std::uint8_t kPacketVersion2 = 2;

// Version 2: magic, version, 16-bit sequence (big-endian), codec byte, block.
inline constexpr std::size_t kV2SeqOffset = 5;
inline constexpr std::size_t kV2CodecOffset = 7;
inline constexpr std::size_t kV2HeaderSize = 8;
inline constexpr std::uint8_t kCodecADPCM = 2;
inline constexpr std::uint8_t kCodecMask = 0x0F;
inline constexpr std::uint8_t kTalkSpurtBit = 0x10;

// Version 1: magic, version, codec, 32-bit sequence (big-endian), μ-law.
inline constexpr std::size_t kV1CodecOffset = 5;
inline constexpr std::size_t kV1SeqOffset = 6;
inline constexpr std::size_t kV1HeaderSize = 10;
inline constexpr std::size_t kV1MinSize = kV1HeaderSize + 1;
inline constexpr std::uint8_t kCodecMuLaw = 1;
inline constexpr std::size_t kMuLawFrameSamples = 160;  // 20 ms at 8 kHz

// μ-law expansion: bias and field masks of the G.711 byte.
inline constexpr int kMuLawBias = 132;
inline constexpr std::uint8_t kMuLawSignBit = 0x80;
inline constexpr std::uint8_t kMuLawMantissaMask = 0x0F;

// One IMA ADPCM block codes one frame: predictor (LE), step index, a
// reserved byte, then two four-bit codes per byte, low nibble first.
inline constexpr std::size_t kADPCMHeaderSize = 4;
inline constexpr std::size_t kADPCMBlockSize = kADPCMHeaderSize + kFrameSamples / 2;
inline constexpr std::size_t kADPCMIndexOffset = 2;
inline constexpr int kADPCMMaxIndex = 88;
inline constexpr std::size_t kPacketV2Size = kV2HeaderSize + kADPCMBlockSize;

// Capture processing.
inline constexpr double kHighPassCutoffHz = 80.0;
inline constexpr int kSensitivityMin = 0;
inline constexpr int kSensitivityMax = 100;
inline constexpr double kMeterFloorDb = -55.0;   // level 0 and the threshold at sensitivity 100
inline constexpr double kMeterCeilDb = -6.0;     // level 1 and the threshold at sensitivity 0
inline constexpr double kMeterFallRate = 0.35;   // of the gap per frame; rises are immediate
inline constexpr int kGateHangFrames = 13;       // the 13th quiet frame closes the gate
inline constexpr int kGateFadeFrames = 6;        // the last hang frames fade out
inline constexpr double kAgcTargetRMS = 4500.0;  // about -17.2 dBFS
inline constexpr double kAgcMinGain = 0.25;
inline constexpr double kAgcMaxGain = 8.0;
inline constexpr double kAgcMinRMS = 1.0;
inline constexpr double kAgcAttackRate = 0.5;    // toward a lower gain
inline constexpr double kAgcReleaseRate = 0.05;  // toward a higher gain
inline constexpr double kAgcIdleRate = 0.01;     // back toward 1 while the gate is closed
inline constexpr double kSoftLimitKnee = 26000.0;
inline constexpr double kSoftLimitRange = 6767.0;

// Jitter buffer.
inline constexpr int kJitterMinTarget = 2;
inline constexpr int kJitterMaxTarget = 5;
inline constexpr std::size_t kJitterMaxFrames = 10;
inline constexpr int kJitterSmoothing = 16;       // RTP-style estimator gain 1/16
inline constexpr int kJitterMaxSeqStep = 49;      // larger steps are not sampled
inline constexpr int kJitterIdleAfterLosses = 2;  // concealed frames before going idle
inline constexpr double kConcealMidGain = 0.5;    // the first concealed frame fades to this

// What one member's voice may cost the others: a member speaks one packet
// per frame, so twice that rate is decoded, with half a second of speech at
// once after a stall of the network; packets beyond it are dropped before
// decoding.
inline constexpr base::Rate kMemberVoiceRate{std::chrono::duration_cast<base::Duration>(kFrameDuration) / 2,
                                             25};

// Mixer.
inline constexpr int kVolumeMax = 100;

// Sound devices. The entry -1 of both device lists is the system's default
// device; its name is also what the settings file stores for it, on every
// platform, so that the file moves between machines unchanged.
inline constexpr int kDefaultDeviceID = -1;
inline constexpr std::string_view kDefaultDeviceName = "По умолчанию (Windows)";
inline constexpr int kCaptureBuffers = 4;   // 80 ms of capture latency at most
inline constexpr int kPlaybackBuffers = 6;  // playback never lags more than 120 ms
inline constexpr std::chrono::milliseconds kCaptureWait{30};
inline constexpr std::chrono::milliseconds kNoInputSleep{50};
// A device that has delivered nothing for this long is taken as gone and
// reopened; a reopened device that stays silent is tried again after twice
// the previous wait, up to kDeviceRetryMax.
inline constexpr std::chrono::milliseconds kDeviceStall{1000};
// A device just opened may take longer for its first frame (a sound server
// starting its stream takes about a second): the watch begins after this.
inline constexpr std::chrono::milliseconds kDeviceStartGrace{3000};
inline constexpr std::chrono::milliseconds kDeviceRetryMax{8000};

// Engine.
inline constexpr int kDefaultSensitivity = 50;
inline constexpr int kNewMemberVolume = 100;
inline constexpr int kMasterVolumeDefault = 100;
inline constexpr std::string_view kMemberLabelPrefix = "Игрок ";
inline constexpr double kSpeakingRMS = 180.0;  // about -45 dBFS
inline constexpr int kAudibleSample = 249;     // a frame with a larger sample is audible
inline constexpr std::chrono::milliseconds kSpeakingHold{500};
inline constexpr std::chrono::milliseconds kMonitorFresh{100};

// Settings file, in the program's configuration folder.
inline constexpr std::string_view kSettingsFile = "voice.json";
inline constexpr std::string_view kKeyInputDevice = "input_device";
inline constexpr std::string_view kKeyOutputDevice = "output_device";
inline constexpr std::string_view kKeySensitivity = "sensitivity";
inline constexpr std::string_view kKeyPushToTalk = "push_to_talk";
inline constexpr std::string_view kKeyTalkKey = "push_to_talk_key";
inline constexpr std::string_view kLogUnknownTalkKey = "voice: unknown push-to-talk key; using the default";

}  // namespace voice
