# The four audio-library modules the engine uses, compiled into a static library of the project.
set(JUCE_MODULES_DIR /usr/share/juce/modules CACHE PATH "Folder of the audio library's modules")
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
find_package(ZLIB REQUIRED)

add_library(juce_engine STATIC
  ${JUCE_MODULES_DIR}/juce_core/juce_core.cpp
  ${JUCE_MODULES_DIR}/juce_events/juce_events.cpp
  ${JUCE_MODULES_DIR}/juce_audio_basics/juce_audio_basics.cpp
  ${JUCE_MODULES_DIR}/juce_audio_devices/juce_audio_devices.cpp)
target_include_directories(juce_engine SYSTEM PUBLIC ${JUCE_MODULES_DIR})
target_compile_definitions(juce_engine PUBLIC
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 JUCE_STANDALONE_APPLICATION=1 JUCE_USE_CURL=0
  JUCE_WEB_BROWSER=0 JUCE_ALSA=1 JUCE_JACK=0 JUCE_DISPLAY_SPLASH_SCREEN=0 JUCE_REPORT_APP_USAGE=0
  JUCE_MODAL_LOOPS_PERMITTED=0)
target_compile_options(juce_engine PRIVATE -w)
target_link_libraries(juce_engine PUBLIC PkgConfig::ALSA ZLIB::ZLIB Threads::Threads dl rt)
