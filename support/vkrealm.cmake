# vk_passwd_common (line reading and writing) comes from vkcred.cmake,
# included before this fragment.
add_executable(vkrealm ${CMAKE_CURRENT_LIST_DIR}/vkrealm.cpp)
target_link_libraries(vkrealm PRIVATE vk_passwd_common vkr)
install(TARGETS vkrealm DESTINATION bin)
