#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace vca_test {

// The plugin reads its external manifest relative to the working directory: each test gets
// an empty one of its own, and can put a manifest file there.
class WorkingDirectoryTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_directory.isValid());
        m_previousDirectory = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_directory.path()));
    }

    void TearDown() override { QDir::setCurrent(m_previousDirectory); }

    // Writes plugins/vca/manifest.json, the host's path of the external manifest.
    void writeExternalManifest(const QByteArray& content)
    {
        ASSERT_TRUE(QDir().mkpath("plugins/vca"));
        QFile file("plugins/vca/manifest.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    QTemporaryDir m_directory;
    QString m_previousDirectory;
};

} // namespace vca_test
