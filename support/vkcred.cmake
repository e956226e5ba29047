# Hashing, salts and password entry shared by the password tools.
add_library(vk_passwd_common STATIC ${CMAKE_CURRENT_LIST_DIR}/passwd_common.cpp)
target_include_directories(vk_passwd_common PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vk_passwd_common PUBLIC vkr)

add_executable(vkcred ${CMAKE_CURRENT_LIST_DIR}/vkcred.cpp)
target_link_libraries(vkcred PRIVATE vk_passwd_common vkr)
install(TARGETS vkcred DESTINATION bin)
