import './ui/app.css';
import { startApp } from './ui/app';

startApp(document.getElementById('app')!);
