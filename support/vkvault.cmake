# vk_passwd_common comes from vkcred.cmake, included before this fragment.
add_executable(vkvault ${CMAKE_CURRENT_LIST_DIR}/vkvault.cpp)
target_link_libraries(vkvault PRIVATE vk_passwd_common vkr)
install(TARGETS vkvault DESTINATION bin)
