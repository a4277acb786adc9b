# The command trail window's picture, and a driver of its own to render it alone.
add_library(kelshots_trailshots STATIC ShotsTrail.cpp)
target_link_libraries(kelshots_trailshots PUBLIC kelcon_trailwin)
add_executable(kelshots_trail main_trail.cpp)
target_link_libraries(kelshots_trail PRIVATE kelshots_trailshots)
