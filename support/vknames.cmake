add_executable(vknames ${CMAKE_CURRENT_LIST_DIR}/vknames.cpp)
target_link_libraries(vknames PRIVATE vkr)
install(TARGETS vknames DESTINATION bin)
