#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The rules the service, the engine and the command line apply alike, and which the page
// applies in its own code (frontend/src/shared); tests/fixtures/rules/cases.json holds the
// cases both sides must pass.
namespace downloader {

// Added to a file's path for its partial download; the longest suffix a temporary name beside
// a file gets (the others are hashed or no longer).
inline constexpr std::string_view kPartialSuffix = ".downloading";

// ---- orders processed at once -------------------------------------------------------------

inline constexpr int kMinJobs = 1;
inline constexpr int kMaxJobs = 5;
inline constexpr int kDefaultJobs = 3;

// Whether a limit asked for is one the engine runs with (the service and the command line
// refuse others).
bool jobLimitAccepted(std::int64_t jobs);
// The limit the engine runs with when asked for `jobs`.
int clampJobs(std::int64_t jobs);

// ---- qualities ----------------------------------------------------------------------------

// Lowest first.
inline constexpr std::array<std::string_view, 3> kQualities{"128k", "320k", "flac"};
inline constexpr std::string_view kDefaultQuality = "320k";

bool knownQuality(std::string_view quality);
// The qualities to ask for, the wished one first, then each lower one (the automatic
// downgrade); those missing from `offered` are left out unless it is empty. Nothing for an
// unknown quality.
std::vector<std::string> qualityLadder(std::string_view wished,
                                       const std::vector<std::string> &offered = {});

// ---- file names ---------------------------------------------------------------------------

inline constexpr std::string_view kDefaultNamePattern = "{singer} - {name}";

// The name a pattern gives a song: the first {singer}, then the first {name}, then the first
// {album} of the text so far replaced by the value, literally.
std::string applyNamePattern(std::string pattern, std::string_view singer, std::string_view name,
                             std::string_view album);
// The name of an order without one: "singer - title" (both trimmed), the one present, or "".
std::string orderFileName(std::string_view singer, std::string_view title);
// The name an order's file gets before its extension: the order's name trimmed, or
// orderFileName when that is blank.
std::string baseFileName(std::string_view fileName, std::string_view singer,
                         std::string_view title);
// An order's name must hold more than dots and blanks (so not be empty).
bool usableFileName(std::string_view name);
// Characters no file system takes (and control characters) replaced by '_', then trimmed.
std::string sanitizeFileName(std::string_view name);
// Shortens a file name to at most `maxBytes` bytes at a UTF-8 character boundary, keeping its
// extension; a name that fits comes back unchanged.
std::string fitFileName(std::string_view name, std::size_t maxBytes);
// The name a file of an order gets in its folder: the extension of `format` added unless the
// name already ends with it (any letter case), then sanitised and fitted to `nameLimit`.
std::string finalFileName(std::string_view fileName, std::string_view format,
                          std::size_t nameLimit);
// The same for an order's own name, or "singer - title" (未命名 when both are empty) when it
// has none.
std::string finalFileName(std::string fileName, std::string_view singer, std::string_view title,
                          std::string_view format, std::size_t nameLimit);

} // namespace downloader
