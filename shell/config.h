// The shell's configuration, compiled in: nothing of it is read from disk at run time.
#pragma once

namespace lr::shell::config {

inline constexpr const char* kProductName = "Lumarest";
inline constexpr const char* kVersion = "1.0.1";
inline constexpr const char* kIdentifier = "com.brissendel.lumarest";
inline constexpr const char* kProgramName = "lumarest-app";

// Pages are served from our own scheme; the backend admits "lumarest://localhost".
inline constexpr const char* kScheme = "lumarest";
inline constexpr const char* kOrigin = "lumarest://localhost";

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kMainPage = "index.html";
inline constexpr const char* kMainTitle = "Lumarest";
inline constexpr int kMainWidth = 1400;
inline constexpr int kMainHeight = 900;
inline constexpr int kMainMinWidth = 1200;
inline constexpr int kMainMinHeight = 750;

inline constexpr const char* kSplashLabel = "splash";
inline constexpr const char* kSplashPage = "splash.html";
inline constexpr const char* kSplashTitle = "Lumarest";
inline constexpr int kSplashWidth = 480;
inline constexpr int kSplashHeight = 340;
inline constexpr const char* kSplashPhase = "Starting services…";

// The one sidecar the pages may start, and the program it maps to beside lumarest-app.
inline constexpr const char* kSidecarName = "bin/lumarest-backend";
inline constexpr const char* kSidecarProgram = "lumarest-backend";
// Named command kept for the pages; it stops the sidecars this shell started.
inline constexpr const char* kKillCommandName = "pkill_backend";

}  // namespace lr::shell::config
