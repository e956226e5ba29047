# The C library only: no runtime, and no C++ library at run time either.
add_executable(vkgroup ${CMAKE_CURRENT_LIST_DIR}/vkgroup.cpp)
target_compile_options(vkgroup PRIVATE -fno-exceptions -fno-rtti)
target_link_options(vkgroup PRIVATE -Wl,--as-needed)
install(TARGETS vkgroup DESTINATION bin)
