// The window icon in the resources: every size a window manager asks for, square and with a
// transparent background, under the names the program loads.
#include <gtest/gtest.h>
#include <QImage>
#include <QString>

namespace {

const int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

QString iconResource(int size) { return QStringLiteral(":/icons/io.github.kvarnel.Kvarnel-%1.png").arg(size); }

class IconResource : public ::testing::TestWithParam<int> {};

TEST_P(IconResource, LoadsAtItsSizeWithTransparency) {
  const int size = GetParam();
  QImage image(iconResource(size));
  ASSERT_FALSE(image.isNull()) << iconResource(size).toStdString();
  EXPECT_EQ(image.width(), size);
  EXPECT_EQ(image.height(), size);
  ASSERT_TRUE(image.hasAlphaChannel());
  // The window's rounded corner leaves the image's corner clear.
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, IconResource, ::testing::ValuesIn(kIconSizes));

}  // namespace
