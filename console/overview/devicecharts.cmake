# The device windows as the lists open them, and the trend and heating-curve windows handed to them.
add_library(kelcon_devicecharts STATIC
  DeviceCharts.cpp
  DeviceChildren.cpp
)
target_link_libraries(kelcon_devicecharts PUBLIC kelcon_overview kelcon_trendwindows kelcon_devicewin kelcon_trail)
