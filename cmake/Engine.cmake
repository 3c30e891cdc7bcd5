# The routing engine: plain C++ over standard containers, the NDI boundary, the audio library,
# and of Qt only Core and Network (logging, paths, host name). Builds and runs without a display.
# Paths from this file, so that a project of its own (the fuzz targets) can build the engine too.
get_filename_component(VELTRANE_TOP ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network)
find_package(nlohmann_json 3 REQUIRED)

# One library per folder, in layers: records (what the steps share) at the bottom; the receive
# side (input) and the send side (transport) on it, neither on the other; the controller on all
# three. Each library compiles against an include root of its own that holds only its folder and
# the folders below it, so an include that reaches up or across fails to build. The folders above
# the engine go on in the same way: ui/ on the controller, remote/ on ui/, app/ on remote/.

# The include root of folder: build/layers/<folder>, with a link to the folder and to each folder
# named below it, so that "controller/AudioController.h" and the like keep their spelling. Its
# path goes into the variable out.
function(veltrane_layer_root out folder)
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  foreach(seen ${folder} ${ARGN})
    set(points_to)
    if(IS_SYMLINK ${root}/${seen})
      file(READ_SYMLINK ${root}/${seen} points_to)
    endif()
    # Made again when the tree has moved, so that a build folder never sees another checkout.
    if(NOT points_to STREQUAL "${VELTRANE_TOP}/${seen}")
      file(CREATE_LINK ${VELTRANE_TOP}/${seen} ${root}/${seen} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# Moc looks again at a target's headers when a list file of its folder changes; sources taken by
# glob leave the folder's CMakeLists.txt as it was. A list of them, rewritten only when it changes
# and read here as one more list file of the folder, tells moc of a new header.
function(veltrane_moc_sees_new_files target)
  get_target_property(sources ${target} SOURCES)
  list(SORT sources)
  list(TRANSFORM sources PREPEND "# ")
  list(JOIN sources "\n" text)
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${target}-sources.cmake)
  file(CONFIGURE OUTPUT ${listed} CONTENT "${text}\n" @ONLY)
  include(${listed})
endfunction()

function(veltrane_layer folder)
  cmake_parse_arguments(L "" "" "BELOW;LINK" ${ARGN})
  veltrane_layer_root(root ${folder} ${L_BELOW})
  file(GLOB sources CONFIGURE_DEPENDS ${VELTRANE_TOP}/${folder}/*.cpp)
  add_library(veltrane_${folder} STATIC ${sources})
  target_include_directories(veltrane_${folder} PRIVATE ${root})
  target_compile_options(veltrane_${folder} PRIVATE ${VELTRANE_WARNINGS})
  target_link_libraries(veltrane_${folder} PUBLIC ${L_LINK})
endfunction()

veltrane_layer(records LINK ndi_loader Threads::Threads)
veltrane_layer(input BELOW records LINK veltrane_records Qt6::Core)
veltrane_layer(transport BELOW records LINK veltrane_records juce_engine)
veltrane_layer(controller BELOW input transport records
  LINK veltrane_input veltrane_transport veltrane_records juce_engine Qt6::Core Qt6::Network
       nlohmann_json::nlohmann_json)

# What the folders above the engine see of it.
set(VELTRANE_ENGINE_FOLDERS controller input transport records)

# What the tests, the benchmarks and the fuzz targets link: the whole engine, its headers by folder
# from the top of the tree. No product library links this: ui/, remote/ and app/ have roots of
# their own.
add_library(veltrane_engine INTERFACE)
target_include_directories(veltrane_engine INTERFACE ${VELTRANE_TOP})
target_link_libraries(veltrane_engine INTERFACE veltrane_controller ndi_loader juce_engine Qt6::Core
  Qt6::Network nlohmann_json::nlohmann_json Threads::Threads)
