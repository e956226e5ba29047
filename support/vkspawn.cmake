add_executable(vkspawn ${CMAKE_CURRENT_LIST_DIR}/vkspawn.cpp)
target_link_libraries(vkspawn PRIVATE vkr)
install(TARGETS vkspawn DESTINATION bin)
