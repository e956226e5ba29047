add_executable(vkmapc ${CMAKE_CURRENT_LIST_DIR}/vkmapc.cpp)
target_link_libraries(vkmapc PRIVATE vkr)
install(TARGETS vkmapc DESTINATION bin)
