# The trend and heating-curve data without widgets: curve pieces, axes, thinning, CSV.
add_library(kelcon_trendmodel STATIC
  TrendModel.cpp
)
target_include_directories(kelcon_trendmodel PUBLIC ${CMAKE_SOURCE_DIR}/console)
target_link_libraries(kelcon_trendmodel PUBLIC kelcon_base kelcon_nodelinkcodec Qt6::Core)

# The trend period request, the chart and the heating-curve window.
add_library(kelcon_trendwindows STATIC
  Podgzapr.cpp
  Trendform.cpp
  Usercurve.cpp
)
target_link_libraries(kelcon_trendwindows PUBLIC kelcon_trendmodel kelcon_nodelink kelcon_nodeclient kelcon_can kelcon_storage
                                                 Qt6::Widgets Qt6::Charts Qt6::PrintSupport)
