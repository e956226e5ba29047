add_executable(vkroll ${CMAKE_CURRENT_LIST_DIR}/vkroll.cpp)
target_link_libraries(vkroll PRIVATE vkr)
install(TARGETS vkroll DESTINATION bin)
