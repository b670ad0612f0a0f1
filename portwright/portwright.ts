<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1">
<context>
    <name>MainWindow</name>
    <message>
        <source>Add New Virtual Device</source>
        <translation>添加新的虚拟串口</translation>
    </message>
    <message>
        <source>Bind</source>
        <translation>绑定</translation>
    </message>
    <message>
        <source>Bound Device Path</source>
        <translation>绑定的物理设备路径</translation>
    </message>
    <message>
        <source>Bound New Device</source>
        <translation>绑定的新设备</translation>
    </message>
    <message>
        <source>Bound Unique Id</source>
        <translation>绑定的唯一ID</translation>
    </message>
    <message>
        <source>Bound unique id</source>
        <translation>绑定成功</translation>
    </message>
    <message>
        <source>Delete Virtual Device</source>
        <translation>删除虚拟串口</translation>
    </message>
    <message>
        <source>Device Created</source>
        <translation>设备创建成功</translation>
    </message>
    <message>
        <source>Failed to bind device code %1</source>
        <translation>绑定设备失败，错误代号：%1</translation>
    </message>
    <message>
        <source>Failed to create device</source>
        <translation>设备创建失败</translation>
    </message>
    <message>
        <source>Failed to open virtual serial port, you should close it before change binding</source>
        <translation>打开虚拟串口失败，在更改虚拟串口绑定前，请先关闭虚拟串口</translation>
    </message>
    <message>
        <source>Virtual Device Name</source>
        <translation>虚拟设备名称</translation>
    </message>
    <message>
        <source>Virtual Device Path</source>
        <translation>虚拟设备路径</translation>
    </message>
    <message>
        <source>Virtual Serial</source>
        <translation>虚拟串口</translation>
    </message>
    <message>
        <source>[Offline]</source>
        <translation>【离线】</translation>
    </message>
    <message>
        <source>[Online]</source>
        <translation>【在线】</translation>
    </message>
</context>
</TS>
