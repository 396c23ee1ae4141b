# Pulls bench/ into a build of the project whose top CMakeLists.txt does not
# list it yet (bench/build.sh passes it as CMAKE_PROJECT_trvk_INCLUDE).
add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/bench)
