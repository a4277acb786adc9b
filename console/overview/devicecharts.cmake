# The trend and heating-curve windows handed to the device windows.
add_library(kelcon_devicecharts STATIC
  DeviceCharts.cpp
)
target_link_libraries(kelcon_devicecharts PUBLIC kelcon_trendwindows kelcon_devicewin)
