#pragma once
// Fixed host names and values the engine tests links against. They are settings in spirit: one
// place to change them.
namespace LKHttpSettings {
// video pages handed to the video-page helper first
inline constexpr const char* kYouTubeShortHost = "youtu.be";
inline constexpr const char* kYouTubeHost = "youtube.com";
inline constexpr const char* kYoukuHost = "youku.com";
inline constexpr const char* kDailymotionHost = "dailymotion.com";
// User-Agent rules (the product's own site is the setting "ProductSiteHost")
inline constexpr const char* kTwitterShortenerHost = "t.co";
inline constexpr const char* kSourceForgeHost = "sourceforge.net";
// the P2P module archive (its address is the setting "P2PModuleURL"), fetched like any link
inline constexpr const char* kP2PModuleName = "Updating P2P Module...";
// the password sent with the user name "anonymous"
inline constexpr const char* kAnonymousFtpPassword = "larkspan@example.org";
// the video-page helper programs, first found on PATH wins
inline constexpr const char* kVideoHelperPrograms[] = {"yt-dlp", "youtube-dl"};
// redirections followed by one probe before it gives up
inline constexpr int kMaxRedirections = 20;
}
