# The trend windows' pictures, and a driver of their own to render them alone.
add_library(kelshots_trendshots STATIC ShotsTrend.cpp)
target_link_libraries(kelshots_trendshots PUBLIC kelcon_trendwindows kelcon_console)
add_executable(kelshots_trend main_trend.cpp)
target_link_libraries(kelshots_trend PRIVATE kelshots_trendshots)
