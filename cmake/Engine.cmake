# The routing engine: plain C++ over standard containers, the NDI boundary, the audio library,
# and of Qt only Core and Network (logging, paths, host name). Builds and runs without a display.
# Paths from this file, so that a project of its own (the fuzz targets) can build the engine too.
get_filename_component(VELTRANE_TOP ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network)
find_package(nlohmann_json 3 REQUIRED)
file(GLOB ENGINE_SOURCES CONFIGURE_DEPENDS
  ${VELTRANE_TOP}/controller/*.cpp
  ${VELTRANE_TOP}/transport/*.cpp
  ${VELTRANE_TOP}/input/*.cpp)
add_library(veltrane_engine STATIC ${ENGINE_SOURCES})
target_include_directories(veltrane_engine PUBLIC ${VELTRANE_TOP})
target_compile_options(veltrane_engine PRIVATE ${VELTRANE_WARNINGS})
target_link_libraries(veltrane_engine PUBLIC ndi_loader juce_engine Qt6::Core Qt6::Network
  nlohmann_json::nlohmann_json Threads::Threads)
